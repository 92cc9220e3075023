#pragma once
// Runs a shell script as root after the desktop's polkit agent has asked the
// user for an administrator's password: pkexec starts "/bin/sh -s" and the
// script travels on its standard input, so no part of it is ever quoted,
// escaped or placed on a command line.
//
// - pkexec's 126 (the prompt was dismissed) is `dismissed`; any other failure
//   (no polkit, a refused password, a script that fails, a program that
//   cannot start) is `failed`. Nothing of the script's output is kept.
// - There is no time limit of the caller's: the prompt waits for the user.
//   The run is still bounded by a day, so a wedged agent cannot hold a
//   worker forever.
// - The environment is exact: a fixed PATH and LANG, plus the session's
//   display and bus variables that the polkit agent needs, when set.
//
// Thread safety: blocks the calling thread; any thread may call it.
#include <string>

namespace platform {

enum class AdministratorScriptOutcome { succeeded, dismissed, failed };

AdministratorScriptOutcome runAdministratorScript(const std::string& script);

}  // namespace platform
