// common/ExecutionTrace.h - the trace log of every deliverable
//
// One line per step or failure, written by a printf-style call with a level. The main
// trace decides from its mode and level whether and where a line goes (nowhere, a file
// kept open, a file opened and closed for every line, or the debugger); level-0 lines
// are shown to the user in a message box first. A thread or a COM object can get a
// trace file of its own that is merged into the main file when it ends.
//
// Deliverables are built in one of two trace builds (SetTraceBuild): the newer one
// opens per-thread files without the trace section and copies merged files in blocks;
// the older one always takes the section and copies merged files line by line through
// the output step.
//
// Failures: a trace never reports failure to its caller. A file that cannot be opened
// when the mode is set turns the trace to debugger output with "*** Cannot open log
// file %s ***"; a file that cannot be opened for one line loses that line.
// Locking: the key map has its own lock, taken briefly and never while writing. The
// trace section serialises the main trace's flushed writes, merges and DumpFile; the
// file-mode lock serialises every file-mode write; each trace object's own lock guards
// its open file and is always taken last.
// Security: trace files are created 0600 without following a link at the final name.
#pragma once

#include "platform/base/types.h"

#include <cstdarg>
#include <memory>
#include <string>

class CWinApp;

// Trace modes, by the name given to SetTraceMode.
constexpr int kTraceModeNone = 0;     // "none": nowhere
constexpr int kTraceModeFile = 1;     // "file": kept open, each write under the file-mode lock
constexpr int kTraceModeDebugger = 4; // any other name: the debugger
constexpr int kTraceModeFlushed = 6;  // "flushed": opened, written, flushed, closed per line

// The two builds of the trace code that deliverables are compiled with.
enum class TraceBuild { Newer, Older };

// A line holds at most this many characters before its newline.
constexpr size_t kTraceLineLimit = 398;

class ExecutionTrace {
public:
  // The main trace: mode none, level 3, no file.
  ExecutionTrace();
  // A per-thread or per-object trace named `name`: mode and level copied from `main`,
  // file "<main file without its last four characters>_<name>.log".
  ExecutionTrace(const ExecutionTrace& main, const std::string& name);
  virtual ~ExecutionTrace();

  ExecutionTrace(const ExecutionTrace&) = delete;
  ExecutionTrace& operator=(const ExecutionTrace&) = delete;

  // Closes, reopens (truncating) and announces the file; the mode in force already,
  // on the file it was set up on, leaves the file untouched. The same file mode on a
  // new file name switches to the new file.
  void SetMode(int mode);
  // Sets the level, announced by a "Change trace level to %d" line.
  void SetLevel(int level);
  void SetFileName(const std::string& path);

  int GetLevel() const;
  int GetMode() const;
  bool IsFileOpen() const;
  std::string GetName() const;
  std::string GetFileName() const;

  // Opens the file for append, taking the trace section when asked; on success the
  // section stays held until CloseTraceFile.
  bool OpenTraceFile(bool takeSection);
  void CloseTraceFile(bool leaveSection);

  // Copies the text file at `path` into this trace's file.
  void DumpFile(const std::string& path);

  // The output step for a finished line: message box for level 0, then by mode.
  void Output(int level, const char* text);

  // Size limit of the main trace file (newer build): when set, the file is named
  // "<base>%04d.log" with a running number from 1 to 9999 (then 1 again) and moves to
  // the next number once it holds more than maxSizeKB kilobytes; without keepAll, only
  // the newest filesToKeep files remain.
  void SetSizeLimit(const std::string& baseName, int maxSizeKB, int filesToKeep, bool keepAll);
  // The running number of the next numbered file (1..9999).
  void SetFileNumber(int number);
  int GetFileNumber() const;

  // The line writer: level test, prefix, indentation, message, output.
  int WriteLine(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  bool IsPerThread() const { return perThread_; }

  struct State;

private:
  void OutputInMode(int level, const char* text, int mode);

  friend struct TraceInternals;
  std::unique_ptr<State> state_;
  bool perThread_ = false;
};

// The process's main trace.
ExecutionTrace* GetMainTrace();

// Chooses the trace build of this deliverable (default newer). Call once at start.
void SetTraceBuild(TraceBuild build);
TraceBuild GetTraceBuild();
// Whether a level-0 box whose text begins with "warning" (at its start or tenth
// character) shows the warning icon (the default) or, as in builds without that rule,
// the information icon like every other box. Call once at start.
void SetTraceWarningIcon(bool warningIcon);

// Writes one line to the current thread's trace (mapped) or the main trace. Returns the
// number of characters written, 0 when nothing was written.
int Trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int TraceForKey(int level, ULONG_PTR key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int TraceV(int level, ULONG_PTR key, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Sets the main trace: mode by name ("none", "file", "flushed", anything else the
// debugger), file name, mode, level.
void SetTraceMode(const char* modeName, int level, const char* fileName);

// Reads section "Settings" of the application profile ("trace", "TraceMode",
// "TraceLevel", "TracePath") and calls SetTraceMode.
void InitTraceFromProfile(CWinApp* app);

// Copies a text file into the current thread's trace between banner lines.
void TraceDumpFile(int level, const char* path);

// One escaped block line to the main trace's output step.
void TraceBlock(int level, const char* label, const char* text);

// Gives the current thread its own trace, named `name`.
void TraceStartThread(const char* name);
// Gives the COM object `key` its own trace and logs its caller unless quiet. Returns 1
// when a trace was created, 0 when the key or the thread already had one.
int DcomStartThread(ULONG_PTR key, const char* name, bool quiet);
// The current thread writes into the trace of `key`; false when `key` has none or the
// thread already has a trace.
bool TraceAttachThread(ULONG_PTR key);
// The current thread writes into the main trace again.
void TraceDetachThread();
// Ends the current thread's own trace and merges its file into the main trace.
void TraceEndThread();
// Ends the trace of object `key` and merges its file.
void TraceEndObject(ULONG_PTR key);
// Merges and deletes every remaining per-thread or per-object file; mappings stay.
void CleanupDcomTraces();

// Yes/no box, logged as "AskQuestion:%s"; true for Yes. Where nobody can answer (no
// user interface, or a thread without a user) no box is shown and the answer is No.
bool AskQuestion(const char* text);
