#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gantrel::platform {

// Removes `path` and everything in it, a tree of the agent's own: each folder in it is
// made readable, writable and searchable by its owner first (a package keeps its
// folders' modes, 0555 and 000 among them), never through a link, never outside the tree
// (even when a folder in it is swapped for a link meanwhile) and never into another file
// system mounted in it, the top included. One removal of a tree at a time in the process:
// another of the same tree waits for it (bounded) and finds what it left; what another
// removal took meanwhile is gone, not left. True only when nothing is left there; else
// the log says what could not be removed, why, and how much remains (names as
// gantrel::loggable shows them).
//
// `last` names entries at the top (the mark that says the tree is the agent's) that go
// only once everything else there is gone, and that removal is on the disk: a removal
// stopped on the way (a kill, a power cut) leaves them, so that the next run still knows
// the tree for the agent's own and finishes it. Whenever anything else is left, they stay.
bool removeTree(const std::string& path, const std::vector<std::string>& last = {});

// Removes the folder `name` in `parent`, a folder of the agent's own that a stop left with
// nothing to lose in it: empty (a stop between a removal's last two steps, or right after
// the folder was made), or holding nothing but `mark` as an empty plain file (a stop
// between a mark's making and its writing). `opened`, when not -1, is the caller's
// descriptor of the folder (checked and locked): only that very folder is taken. Never
// through a link; a folder that holds anything else, or gains anything meanwhile, stays.
// True when it is gone.
bool removeLeftEmpty(const std::string& parent, const std::string& name, std::string_view mark,
                     int opened = -1);

}  // namespace gantrel::platform
