#pragma once
// What both platforms' ChildProcess share: the register of live children, for
// KillAllChildren, and the cutting of a child's output into lines.
#include "station/ChildProcess.h"

#include <cstddef>
#include <string>

void RegisterChild(ChildProcess* child);
void UnregisterChild(ChildProcess* child);

// Bytes of one stream as they come, handed on a line at a time (without its CR LF or LF).
class LineSplitter {
public:
    LineSplitter(bool fromStderr, const ChildProcess::LineHandler& onLine) : m_fromStderr(fromStderr), m_onLine(onLine) {}
    void Feed(const char* data, std::size_t n);
    void End();  // the last, unterminated line if any, then the end of the stream

private:
    bool m_fromStderr;
    const ChildProcess::LineHandler& m_onLine;
    std::string m_pending;
};
