#pragma once
// The diagnostic-report loop as the app runs it: one task on the app's task
// runtime that waits 15 s, then every 60 s runs one pass of
// diagnostic_reporting::ReportLoop (desktop/diagnostics), asking the host
// through native::request ("diagnostics" within 10 s, "reportDiagnostics"
// within 30 s) and loading and saving the report journal on the blocking
// pool. Without a home folder it makes no reports in this run.
//
// start() returns at once; nothing waits for the task or cancels it, and
// it ends with the process. Never throws.
namespace wrenfield::diagnostic_reporting {

void start();

}  // namespace wrenfield::diagnostic_reporting
