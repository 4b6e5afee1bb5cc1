#pragma once
// The states of a loopback server's TCP sockets, as /proc/net/tcp lists them.
//
//     EXPECT_TRUE(zq::test::eventually([&] { return zq::test::close_waits(port) == 0; }));

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zq::test {

// Sockets with `port` as their local port in `state` (the kernel's hex code: "08" is
// CLOSE_WAIT, the peer has closed and the server not yet).
inline std::size_t server_sockets_in_state(int port, std::string_view state) {
    std::size_t n = 0;
    if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char local[128], st[8];
            if (std::sscanf(line, " %*s %127s %*s %7s", local, st) != 2) continue;
            const char* colon = std::strrchr(local, ':');
            if (colon && std::strtol(colon + 1, nullptr, 16) == port && state == st) ++n;
        }
        std::fclose(f);
    }
    return n;
}

// Server sockets whose client has gone and which the server still holds.
inline std::size_t close_waits(int port) { return server_sockets_in_state(port, "08"); }

}  // namespace zq::test
