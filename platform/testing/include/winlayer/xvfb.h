// A virtual X display of a test's own (Xvfb on the display number it picks),
// real input through it (xdotool, which uses XTEST) and screenshots (xwd).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace winlayer::test {

inline bool HaveProgram(const std::string& name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
    uint32_t At(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height ? pixels[static_cast<size_t>(y) * width + x] : 0;
    }
    // Pixels in [l, r) x [t, b) darker than the threshold (sum of channels).
    int Dark(int l, int t, int r, int b, int threshold = 300) const {
        int n = 0;
        for (int y = t; y < b; ++y)
            for (int x = l; x < r; ++x) {
                uint32_t p = At(x, y);
                if (static_cast<int>((p >> 16) + ((p >> 8) & 0xFF) + (p & 0xFF)) < threshold) ++n;
            }
        return n;
    }
};

class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() { Stop(); }

    // Starts Xvfb and waits (bounded) until it names its display.
    bool Start(const std::string& dir) {
        dir_ = dir;
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 9);
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // A white root: dark pixels on the screen are what a program drew.
            execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset", "-wr",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return false;
        name_ = ":" + number;
        return true;
    }
    // Ends the server: SIGTERM, and SIGKILL when it is still there after five seconds.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& Name() const { return name_; }

    // Runs a command with DISPLAY set to this display, killed after
    // kCommandSeconds (a helper that waits for an answer that never comes);
    // its exit status (124 when it was killed).
    static constexpr int kCommandSeconds = 60;
    int Run(const std::string& command, int seconds = kCommandSeconds) const {
        int st = system(("DISPLAY=" + name_ + " " + Bounded(command, seconds) + " >/dev/null 2>&1").c_str());
        return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The same, with the command's standard output (standard error discarded).
    struct Output {
        int status = -1;
        std::string out;
    };
    Output Read(const std::string& command, int seconds = kCommandSeconds) const {
        Output r;
        FILE* p = popen(("DISPLAY=" + name_ + " " + Bounded(command, seconds) + " 2>/dev/null").c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    static std::string Bounded(const std::string& command, int seconds = kCommandSeconds) {
        return "timeout -k 5 " + std::to_string(seconds) + " " + command;
    }
    // The pointer to (x, y), then what follows (a click, keys). No --sync:
    // the server takes the fake events in order anyway, and xdotool's --sync
    // waits 15 s when the pointer already is there.
    int MoveTo(int x, int y, const std::string& then = "") const {
        return Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + (then.empty() ? "" : " " + then));
    }
    int Click(int x, int y) const { return MoveTo(x, y, "click 1"); }
    int Type(const std::string& text) const { return Run("xdotool type --delay 20 '" + text + "'"); }
    int Key(const std::string& keys) const { return Run("xdotool key --delay 20 " + keys); }

    Screenshot Shot() const {
        Screenshot s;
        std::string file = dir_ + "/screen.xwd";
        if (Run("xwd -root -silent -out '" + file + "'") != 0) return s;
        std::ifstream f(file, std::ios::binary);
        std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto u32 = [&](size_t i) {
            size_t o = i * 4;
            return o + 4 <= d.size() ? static_cast<uint32_t>(d[o] << 24 | d[o + 1] << 16 | d[o + 2] << 8 | d[o + 3]) : 0u;
        };
        uint32_t header = u32(0), width = u32(4), height = u32(5), byteOrder = u32(7), bpp = u32(11), line = u32(12);
        uint32_t colors = u32(19);
        size_t off = header + colors * 12;
        if (bpp != 32 || width == 0 || off + static_cast<size_t>(line) * height > d.size()) return s;
        s.width = static_cast<int>(width);
        s.height = static_cast<int>(height);
        s.pixels.resize(static_cast<size_t>(width) * height);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned char* p = &d[off + static_cast<size_t>(y) * line + x * 4];
                s.pixels[static_cast<size_t>(y) * width + x] =
                    byteOrder == 0 ? (p[2] << 16 | p[1] << 8 | p[0]) : (p[1] << 16 | p[2] << 8 | p[3]);
            }
        return s;
    }

private:
    pid_t pid_ = -1;
    std::string name_, dir_;
};

}  // namespace winlayer::test
