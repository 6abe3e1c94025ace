#include "support/ChildProgram.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

int MsUntil(ChildProgram::Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProgram::Clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 1 << 30));
}

} // namespace

bool ChildProgram::Start(const std::vector<std::string>& args, bool input, std::string* why)
{
    int outFds[2], inFds[2] = {-1, -1};
    if (pipe2(outFds, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return false;
    }
    // A socket rather than a pipe: a write after the program ended fails
    // with EPIPE instead of raising SIGPIPE here.
    if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        *why = "no socket for the program's input";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, inFds[1], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    m_start = Clock::now();
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFds[1]);
    if (input)
        close(inFds[1]);
    if (spawned != 0) {
        m_pid = -1;
        close(outFds[0]);
        if (input)
            close(inFds[0]);
        *why = "cannot start " + args[0];
        return false;
    }
    m_out = outFds[0];
    m_in = inFds[0];
    return true;
}

bool ChildProgram::ReadSome(Clock::time_point deadline)
{
    for (;;) {
        if (m_out < 0)
            return false;
        const int left = MsUntil(deadline);
        if (left == 0)
            return false;
        pollfd p = {m_out, POLLIN, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            return false;
        }
        m_output.append(buf, size_t(n));
        return true;
    }
}

size_t ChildProgram::WaitFor(const std::string& text, Clock::time_point deadline, size_t from)
{
    for (;;) {
        // A match may straddle the last read.
        const size_t at = m_output.find(text, std::min(from, m_output.size()));
        if (at != std::string::npos)
            return at;
        if (!ReadSome(deadline))
            return std::string::npos;
    }
}

bool ChildProgram::Send(const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        if (m_in < 0)
            return false;
        const ssize_t n = send(m_in, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void ChildProgram::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

bool ChildProgram::WaitExit(Clock::time_point deadline, int* status)
{
    while (ReadSome(deadline)) {
    }
    while (m_pid >= 0 && !m_reaped) {
        int raw = 0;
        rusage usage{};
        const pid_t r = wait4(m_pid, &raw, WNOHANG, &usage);
        if (r == m_pid) {
            m_reaped = true;
            m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            m_cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
            break;
        }
        if (r < 0 && errno != EINTR)
            return false;
        // Output closed but the process not yet gone: it is ending.
        if (MsUntil(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *status = m_status;
    return m_reaped;
}

bool ChildProgram::Signal(int signal) { return m_pid >= 0 && !m_reaped && kill(m_pid, signal) == 0; }

double ChildProgram::Stop()
{
    if (m_pid >= 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        int raw = 0;
        rusage usage{};
        while (wait4(m_pid, &raw, 0, &usage) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        m_cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    }
    CloseInput();
    if (m_out >= 0)
        close(m_out);
    m_out = -1;
    return m_cpu;
}

double ChildProgram::CpuSecondsSoFar() const
{
    if (m_pid < 0 || m_reaped)
        return -1;
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    uint64_t ns = 0;
    bool read = false;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f)
            continue;   // the thread ended meanwhile
        uint64_t onCpu = 0;
        if (std::fscanf(f, "%" SCNu64, &onCpu) == 1) {
            ns += onCpu;
            read = true;
        }
        std::fclose(f);
    }
    closedir(dir);
    return read ? double(ns) / 1e9 : -1;
}

std::string ChildProgram::Tail(size_t n) const
{
    return m_output.size() > n ? "..." + m_output.substr(m_output.size() - n) : m_output;
}

double SecondsUntilText(const std::vector<std::string>& args, const std::string& text,
                        std::chrono::milliseconds limit, std::string* why)
{
    ChildProgram p;
    if (!p.Start(args, false, why))
        return -1;
    if (p.WaitFor(text, p.Started() + limit) == std::string::npos) {
        *why = (p.OutputClosed() ? "ended without '" + text + "'"
                                 : "no '" + text + "' in " + std::to_string(limit.count() / 1000) + " s") +
               ": " + p.Tail(300);
        return -1;
    }
    return p.SecondsSinceStart();
}

std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}
