// A program whose endpoints are static, and so outlive main: as the process
// ends they still seal and open long packets, and libcrypto must still be
// whole for them (static_endpoints_process).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Ended {
    int status;
    std::string output;
};

Ended run_program(const char* path) {
    Ended run{-1, {}};
    FILE* pipe = popen((std::string(path) + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    run.status = pclose(pipe);
    return run;
}

TEST(ExitTest, StaticEndpointsSealWithLibcryptoToTheEnd) {
    for (int round = 0; round < 5; ++round) {
        const Ended run = run_program(TAMVIX_STATIC_ENDPOINTS_PROCESS);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "round " << round << ", status " << run.status << ":\n" << run.output;
        EXPECT_EQ(run.output.find("libcrypto used after its cleanup"), std::string::npos) << run.output;
    }
}

}  // namespace
