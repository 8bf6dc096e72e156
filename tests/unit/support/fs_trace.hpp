// Power-cut order of file-system changes: a scenario runs in a child copy of the test program
// under the trace library (tests/fakes/fstrace), and the trace is checked against the rules a
// power cut imposes (a change that is not synced yet may be lost, and a later one kept):
//
//   1. content before name: a file gets a name (rename, link) only once its data and permission
//      changes are synced;
//   2. permissions before the next step: a permission change (chmod, also by a child program)
//      is synced before anything is renamed or linked (unless the trace removes the file later:
//      it is not needed);
//   3. folders in order: once a thread changed the entries of a folder (made, renamed or linked
//      a file, made a folder in it), it syncs that folder before it changes the entries of
//      another one, and before it ends.
//
// Removals are not checked (a lost removal loses nothing), nor are append-only files (logs).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct FsEvent {
  int pid = 0;
  long tid = 0;
  std::string op;  // create, write, fsync, fdatasync, chmod, mkdir, rename, link, unlink
  std::string path;
  std::string path2;  // rename and link: the new name
};

// The trace in the file (empty when there is none).
std::vector<FsEvent> ReadFsTrace(const std::string& path);

// What breaks the rules above, one readable text per violation (empty: the order is sound).
std::vector<std::string> PowerCutViolations(const std::vector<FsEvent>& events);

// The events of the trace that touch a path below root (for assertions on what a scenario did).
std::vector<FsEvent> EventsUnder(const std::vector<FsEvent>& events, const std::string& root);

struct TracedRun {
  int exitCode = -1;
  std::string output;
  std::vector<FsEvent> events;
};

// Runs the test `test` (Suite.Name, usually a DISABLED_ one) in a child copy of this program under
// the trace library, with env added to its environment. The child records from its call of
// BeginFsTrace() on. Its children (programs it starts) record from their start.
TracedRun RunTracedScenario(const std::string& test, const std::map<std::string, std::string>& env = {});

// In the scenario: starts and ends the recording of this process (no-ops when not traced).
void BeginFsTrace();
void EndFsTrace();

// Whether this process runs as a traced scenario.
bool InTracedScenario();

}  // namespace testsupport
