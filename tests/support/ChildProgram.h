// A program started with its standard output and error on one pipe and,
// when asked, its standard input on a socket of ours. What it prints is
// gathered while the caller waits for a text against a time limit, so a
// program that never prints it ends the wait and not the caller.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

class ChildProgram {
public:
    using Clock = std::chrono::steady_clock;

    ChildProgram() = default;
    ~ChildProgram() { Stop(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // args[0] is the program's path. Without input its standard input is
    // /dev/null. False, with why, when it cannot start.
    bool Start(const std::vector<std::string>& args, bool input, std::string* why);
    // Reads on until `text` appears at or after `from` in the output: its
    // position, or npos when the program closed its output or the deadline
    // passed first.
    size_t WaitFor(const std::string& text, Clock::time_point deadline, size_t from = 0);
    // Sends the signal to the program while it runs; false once it ended.
    bool Signal(int signal);
    // False when the program no longer reads (never a SIGPIPE).
    bool Send(const std::string& bytes);
    void CloseInput();
    // Reads on until the program ends by itself: true with its exit status
    // (-1 for a signal) in *status, false when the deadline passed first.
    bool WaitExit(Clock::time_point deadline, int* status);
    // Kills the program if it still runs and reaps it: the processor time
    // it used, in seconds.
    double Stop();
    // The processor time its threads have used so far, in seconds, to the
    // nanosecond (the kernel's count per running thread); -1 when it has
    // ended or the counts cannot be read.
    double CpuSecondsSoFar() const;

    const std::string& Output() const { return m_output; }
    // The program closed its output (it ended, as a rule).
    bool OutputClosed() const { return m_out < 0; }
    // The last `n` bytes of the output, for a failure's message.
    std::string Tail(size_t n = 2000) const;
    Clock::time_point Started() const { return m_start; }
    double SecondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

private:
    // One read within the deadline; false at the end of the output or the
    // deadline.
    bool ReadSome(Clock::time_point deadline);

    pid_t m_pid = -1;
    int m_out = -1, m_in = -1;
    bool m_reaped = false;
    int m_status = -1;
    double m_cpu = 0;
    std::string m_output;
    Clock::time_point m_start;
};

// Starts the program and stops it once it printed `text` or at the limit:
// the seconds from its start to the text, or a negative value with why and
// what it printed last.
double SecondsUntilText(const std::vector<std::string>& args, const std::string& text,
                        std::chrono::milliseconds limit, std::string* why);

// The program's path in $PATH, or "" when it is not installed.
std::string FindInPath(const char* name);
