// The allowlist and denylist of imports a pickle may reach, and the judgement of one import.
//
// An import is the dotted path "module.name" (name may itself be dotted: loading walks it with
// getattr). Patterns: "a.b" matches "a.b" and anything under it ("a.b.c"), never "a.bc";
// "a.b*" matches every path that starts with "a.b" ("os.exec*": os.execv, os.execlp, ...).
// Allowlist rows match exactly, except "a.*" rows (the module and everything under it) and rows for
// classes only (a last component in CapWords).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/pickle.hpp"

namespace vesquor {

struct PickleImportRule {
    std::string_view pattern;
    std::string_view why;
    bool classes_only = false;  // allow rows: only names whose last component starts in upper case
};

std::span<const PickleImportRule> pickle_allowlist();
std::span<const PickleImportRule> pickle_denylist();

struct PickleJudgement {
    PickleVerdict verdict = PickleVerdict::unknown;
    std::string_view why;  // the denylist row's reason, for a denied import
};

// Judges module.name: denied when a denylist row matches the path, the path with Python 2 module
// names mapped to Python 3 ones, or any tail of a dotted name ("os.path" + "os.system" reaches
// os.system); else allowed when an allowlist row or an `extra_allow` entry matches exactly (or by
// its ".*"); else unknown.
PickleJudgement judge_pickle_import(std::string_view module, std::string_view name,
                                    const std::vector<std::string>& extra_allow = {});

}  // namespace vesquor
