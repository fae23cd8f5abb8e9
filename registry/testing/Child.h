#pragma once

// A program started by a test, with its standard output readable line by
// line. The program is killed (if still running) and reaped when the object
// goes.

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vendor::zelkor::hardware::nerix::V1_0::testing {

class Child {
  public:
    // Runs argv[0] with this process's environment, changed by `env`; its
    // error output goes to ours, or nowhere with `discardErrors`.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          bool discardErrors = false) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            size_t eq = entry.find('=');
            if (eq != std::string::npos) {
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        for (const auto& [name, value] : env) {
            merged[name] = value;
        }
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : merged) {
            envStrings.push_back(name + "=" + value);
        }
        std::vector<char*> args, envp;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const std::string& e : envStrings) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        android::base::unique_fd readEnd(fds[0]), writeEnd(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        if (discardErrors) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
            mPid = pid;
            mOut = std::move(readEnd);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return mPid > 0; }

    // The next line of output, without its newline; false at the end.
    bool readLine(std::string* line) {
        line->clear();
        char c;
        for (;;) {
            ssize_t n = read(mOut.get(), &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return !line->empty();
            }
            if (c == '\n') {
                return true;
            }
            line->push_back(c);
        }
    }

    // Everything the program still writes, until it closes its output.
    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        std::string line;
        while (readLine(&line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int wait() { return mPid > 0 ? reap() : -1; }

  private:
    int reap() {
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t mPid = -1;
    android::base::unique_fd mOut;
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0::testing
