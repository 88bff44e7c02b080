/*
 * Runs a child process on Windows with its stdin, stdout and stderr on anonymous pipes. Start
 * makes the pipes, launches the process and gives each output pipe a thread that feeds a
 * LineSplitter, while WriteLine and CloseInput share the stdin handle under inputMutex. Wait joins
 * both readers before it waits for the process, then records exit code, CPU time and peak memory
 * and closes the process handle. The child stays in the shared register from Start until Wait,
 * which is how KillAllChildren reaches it.
 */
#include "station/ChildProcess.h"
#include "station/ChildProcessShared.h"

#include "platform/WinTypes.h"

#include <psapi.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One argument as the C runtime's command-line parser will split it back.
std::string Quote(const std::string& arg)
{
    // An empty argument has to go on to become "", or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: a\"b gets 2 * 1 + 1 = 3 of them there,
        // while a\b keeps its one.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Doubled, so that a trailing backslash does not escape the closing quote.
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

void ReadLines(HANDLE pipe, bool fromStderr, const ChildProcess::LineHandler& onLine)
{
    LineSplitter lines(fromStderr, onLine);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
        lines.Feed(buf, n);
    CloseHandle(pipe);
    lines.End();
}

// FILETIME counts units of 100 ns, so 10,000,000 of them make one second.
double Seconds(const FILETIME& t) { return static_cast<double>((ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 1e7; }

}  // namespace

struct ChildProcess::Impl {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;
    std::mutex inputMutex;
    std::thread out, err;
    bool waited = false;
    ChildEnd end;
};

ChildProcess::ChildProcess() : m_impl(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess()
{
    // Kill comes first because Wait blocks until the child's output ends.
    if (m_impl->process.hProcess && !m_impl->waited) {
        Kill();
        Wait();
    }
    CloseInput();
}

bool ChildProcess::Started() const { return m_impl->process.hProcess != nullptr; }

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args, LineHandler onLine, std::string& error)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Every pipe made so far is closed again when a later one fails: a station retries for a
    // whole shift, and a handle lost per attempt would end it.
    HANDLE handles[6] = {};
    const auto closeAll = [&] {
        for (HANDLE& h : handles)
            if (h)
                CloseHandle(std::exchange(h, nullptr));
    };
    for (int i = 0; i < 3; ++i)
        if (!CreatePipe(&handles[2 * i], &handles[2 * i + 1], &inherit, 0)) {
            error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ')';
            closeAll();
            return false;
        }
    HANDLE &inRead = handles[0], &inWrite = handles[1], &outRead = handles[2], &outWrite = handles[3], &errRead = handles[4],
           &errWrite = handles[5];
    // Only the child's ends are inherited.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // And of everything inheritable in this process (a socket of the console, another child's
    // pipe being made on another thread), the child gets exactly its three ends.
    HANDLE childEnds[3] = {inRead, outWrite, errWrite};
    // This first call only reports the size the list needs; the second one fills the buffer.
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listBytes(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, childEnds, sizeof childEnds, nullptr, nullptr);
    STARTUPINFOEXA startupEx{};
    // Without the list the child starts from the plain structure and inherits by the handles' own
    // flags.
    startupEx.StartupInfo.cb = listed ? sizeof startupEx : sizeof startupEx.StartupInfo;
    startupEx.lpAttributeList = listed ? list : nullptr;
    STARTUPINFOA& startup = startupEx.StartupInfo;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string commandLine = Quote(program);
    for (const auto& a : args) {
        commandLine += ' ';
        commandLine += Quote(a);
    }
    // A group of its own: the console's Ctrl-C is ours to pass on.
    const BOOL ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_PROCESS_GROUP | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                                   &startup, &m_impl->process);
    // Taken at once, before the cleanup calls below can overwrite it.
    const DWORD startError = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(list);
    // While we held a write end open, the readers would never see their pipe end and Wait would
    // hang. The nulls left behind keep closeAll from closing these handles twice.
    CloseHandle(std::exchange(inRead, nullptr));
    CloseHandle(std::exchange(outWrite, nullptr));
    CloseHandle(std::exchange(errWrite, nullptr));
    if (!ok) {
        m_impl->process = {};
        closeAll();
        error = "cannot start " + program + " (error " + std::to_string(startError) + ")";
        return false;
    }
    CloseHandle(m_impl->process.hThread);
    m_impl->process.hThread = nullptr;
    m_impl->input = inWrite;
    RegisterChild(this);
    // Each thread owns a copy of onLine, which its LineSplitter refers to until the stream ends.
    // Both threads may call the handler at the same time.
    m_impl->out = std::thread(ReadLines, outRead, false, onLine);
    m_impl->err = std::thread(ReadLines, errRead, true, onLine);
    return true;
}

void ChildProcess::WriteLine(const std::string& line)
{
    std::lock_guard lock(m_impl->inputMutex);
    if (!m_impl->input)
        return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(m_impl->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::CloseInput()
{
    std::lock_guard lock(m_impl->inputMutex);
    if (m_impl->input)
        CloseHandle(m_impl->input);
    m_impl->input = nullptr;
}

void ChildProcess::Kill()
{
    // Gives exit status 137, as for a SIGKILL elsewhere; Wait leaves signal at 0 for it.
    if (m_impl->process.hProcess && !m_impl->waited)
        TerminateProcess(m_impl->process.hProcess, 128 + 9);
}

ChildEnd ChildProcess::Wait()
{
    if (m_impl->waited || !m_impl->process.hProcess)
        return m_impl->end;
    // The handler runs on these threads, so Wait must not be called from it: a thread cannot join
    // itself.
    if (m_impl->out.joinable())
        m_impl->out.join();
    if (m_impl->err.joinable())
        m_impl->err.join();
    HANDLE h = m_impl->process.hProcess;
    WaitForSingleObject(h, INFINITE);
    // Done before the handle is closed: KillAllChildren holds the register's lock while it kills,
    // so it never meets this child with a closed handle.
    UnregisterChild(this);
    // Nobody reads its stdin any more; the run itself may be kept for the station's life.
    CloseInput();
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    ChildEnd& end = m_impl->end;
    end.exit = static_cast<int>(code);
    // An exception that ended it (0xC0000005 and the like) is its crash.
    if (code >= 0xC0000000u) {
        // 0xC0000005 is stored as the negative int -1073741819, and exit becomes 139 whatever the
        // exception was.
        end.signal = static_cast<int>(code);
        end.exit = 128 + 11;
    }
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user))
        end.cpuSeconds = Seconds(kernel) + Seconds(user);
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(h, &memory, sizeof memory))
        end.maxRssMb = static_cast<double>(memory.PeakWorkingSetSize) / (1024.0 * 1024.0);
    CloseHandle(h);
    // From here on Started is false, and later calls to Wait return the stored result.
    m_impl->process.hProcess = nullptr;
    m_impl->waited = true;
    return end;
}

std::string SelfExecutable()
{
    char path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length that fills the buffer means the path was cut off, so the result is empty rather
    // than a wrong path.
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}
