# Fails unless every file of the tree that includes asio or the WebSocket
# library includes net/transport/asio_setup.h first, so that each one sees
# asio configured alike (see that header). ROOT is the source tree.
set(setup "#include \"net/transport/asio_setup.h\"")
file(GLOB_RECURSE sources RELATIVE ${ROOT}
     ${ROOT}/core/*.h ${ROOT}/core/*.cpp ${ROOT}/net/*.h ${ROOT}/net/*.cpp ${ROOT}/python/*.h ${ROOT}/python/*.cpp
     ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp ${ROOT}/fuzz/*.cpp
     ${ROOT}/examples/*.cpp)
set(wrong "")
foreach(source IN LISTS sources)
  if(source STREQUAL "net/transport/asio_setup.h")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} includes REGEX "^#include ")
  set(uses FALSE)
  foreach(line IN LISTS includes)
    if(line MATCHES "^#include <(asio|websocketpp)[/.]")
      set(uses TRUE)
    endif()
  endforeach()
  if(uses)
    list(GET includes 0 first)
    if(NOT first STREQUAL setup)
      list(APPEND wrong "${source} (first: ${first})")
    endif()
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "\n  " shown)
  message(FATAL_ERROR "These files include asio or websocketpp without net/transport/asio_setup.h first:\n  ${shown}")
endif()
