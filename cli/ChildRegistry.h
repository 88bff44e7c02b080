#pragma once
// The children started and not yet waited for, for KillAllChildren.
class ChildProcess;
void RegisterChild(ChildProcess* child);
void UnregisterChild(ChildProcess* child);
