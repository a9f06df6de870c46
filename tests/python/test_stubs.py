"""The type stubs (python/_tamvix.pyi) against the module as built: the
same classes, the same members, and for every method the same parameters,
named where the module names them and positional only where it does not,
with the same defaults; a property the module lets one assign is
assignable in the stubs too."""

import ast
import pathlib
import re
import unittest

import _tamvix

STUBS = pathlib.Path(__file__).resolve().parents[2] / "python" / "_tamvix.pyi"
# What every class has from Python or the binding layer, not from the module.
NOT_MEMBERS = {"__module__", "__doc__", "__dict__", "__weakref__", "__entries"}


def runtime_classes():
    return {name: cls for name, cls in vars(_tamvix).items() if isinstance(cls, type)}


def runtime_members(cls):
    members = {}
    for name, value in vars(cls).items():
        # A class without a constructor keeps the slot that refuses calls.
        if name in NOT_MEMBERS or type(value).__name__ == "wrapper_descriptor":
            continue
        members[name] = value
    return members


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char in "[(" or -(char in "])")
        if char == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def runtime_overloads(function, is_static):
    """Each overload's parameters from the docstring's signature lines, as
    (name, has_default) without self."""
    lines = [line for line in function.__doc__.splitlines()
             if re.match(r"^(\d+\. )?\w+\(.*\) -> ", line)]
    overloads = []
    for line in lines:
        inside = line[line.index("(") + 1:line.rindex(") -> ")]
        params = [(part.split(":")[0].strip(), " = " in part) for part in split_top_level(inside)]
        overloads.append(params if is_static else params[1:])
    return overloads


def stub_params(function, is_static):
    """(name, positional only, has default) for each parameter, without self."""
    args = function.args
    ordered = [(a, True) for a in args.posonlyargs] + [(a, False) for a in args.args]
    first_default = len(ordered) - len(args.defaults)
    params = [(a.arg, positional_only, i >= first_default) for i, (a, positional_only) in enumerate(ordered)]
    return params if is_static else params[1:]


def decorator_names(function):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", "") for d in function.decorator_list}


def stub_classes(tree):
    classes = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        members = {}
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                class_level = "ClassVar" in ast.unparse(item.annotation)
                members[item.target.id] = {"kind": "class attribute" if class_level else "attribute"}
            elif isinstance(item, ast.FunctionDef):
                entry = members.setdefault(item.name, {"kind": "function", "overloads": [], "setter": False})
                decorators = decorator_names(item)
                if "property" in decorators:
                    entry["kind"] = "property"
                elif "setter" in decorators:
                    entry["setter"] = True
                elif entry["kind"] == "function":
                    entry["static"] = "staticmethod" in decorators
                    entry["overloads"].append(stub_params(item, entry["static"]))
        classes[node.name] = members
    return classes


class StubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = ast.parse(STUBS.read_text(), str(STUBS))
        cls.classes = stub_classes(cls.tree)

    def test_module_names(self):
        self.assertEqual(set(self.classes), set(runtime_classes()))
        values = {node.target.id for node in self.tree.body if isinstance(node, ast.AnnAssign)}
        expected = {name for name, value in vars(_tamvix).items()
                    if not name.startswith("_") and not isinstance(value, type)}
        self.assertEqual(values, expected)

    def test_class_members(self):
        for name, cls in runtime_classes().items():
            with self.subTest(cls=name):
                self.assertEqual(set(self.classes.get(name, {})), set(runtime_members(cls)))

    def test_properties_assignable_where_the_module_allows(self):
        for name, cls in runtime_classes().items():
            for member, value in runtime_members(cls).items():
                if not isinstance(value, property):
                    continue
                stub = self.classes[name].get(member, {})
                assignable = stub.get("kind") == "attribute" or stub.get("setter", False)
                with self.subTest(member=f"{name}.{member}"):
                    self.assertEqual(assignable, value.fset is not None)

    def test_parameters(self):
        for name, cls in runtime_classes().items():
            for member, value in runtime_members(cls).items():
                if isinstance(value, property) or not callable(getattr(cls, member)):
                    continue
                stub = self.classes[name].get(member)
                if stub is None or stub["kind"] != "function":
                    continue  # test_class_members says so
                is_static = isinstance(value, staticmethod)
                runtime = runtime_overloads(getattr(cls, member), is_static)
                with self.subTest(member=f"{name}.{member}"):
                    self.assertEqual(stub.get("static", False), is_static)
                    # Several stub overloads may stand for one the module
                    # converts more widely (add_param's 14 come to 5).
                    if len(runtime) == len(stub["overloads"]):
                        pairs = zip(runtime, stub["overloads"])
                    else:
                        pairs = ((runtime[0], s) for s in stub["overloads"])
                    for expected, declared in pairs:
                        self.assertEqual(len(declared), len(expected), declared)
                        for (rname, rdefault), (sname, positional_only, sdefault) in zip(expected, declared):
                            unnamed = re.fullmatch(r"arg\d+", rname) is not None
                            self.assertEqual(positional_only, unnamed, sname)
                            if not unnamed:
                                self.assertEqual(sname, rname)
                            self.assertEqual(sdefault, rdefault, sname)


if __name__ == "__main__":
    unittest.main()
