// Who could change where a directory path leads. A directory's entries may be renamed, removed
// or replaced by any account that may write the directory, unless its sticky bit is set, and by
// the directory's owner whatever its mode; in a sticky directory also by the owner of the entry.
// A path whose every step is safe from that leads to the same directory for as long as only
// this account and the superuser act on it.
//
// `resolve_held_path` resolves a path once, from the root, as the system does: one component at
// a time, each symbolic link read and followed from the directory that holds it, "." and ".."
// taken physically. Every directory met on the way is judged before a name is looked up in it,
// the directories that hold a link included (a link is judged where it lies, not by its target
// only), and so is every link followed and the directory the path ends at. The walk works from
// descriptors of the directories it judged, so what it judged is what it resolved: the result
// names the directory that was judged, however the path changes while it runs.
#pragma once

#include "velmor/core/error.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace velmor::io {

// Why a step of a path is not safe from other accounts.
enum class HolderFault {
    SharedNotSticky,  // a directory that others may write, without the sticky bit
    OtherOwner,       // a directory that another account owns
    OtherOwnersLink,  // a link that another account owns, in a directory that others may write
};

// A step that another account could change: the directory or link, as its place on the
// resolved way names it (the resolved directory that holds it, then its name).
struct HolderRefusal {
    HolderFault fault;
    std::string path;
};

// The resolved path (absolute, without links, "." or ".."), or, with an empty path, the first
// step on the way that another account could change.
struct HeldPath {
    std::string resolved;
    std::optional<HolderRefusal> refusal;
};

// Resolves the absolute directory path `path` and judges every step of it for the account
// `account` (the superuser, uid 0, counts as safe too). An OS error (velmor::Error, with errno
// and `path`) when a step is missing, is not a directory or a link, cannot be searched, or the
// links go round (ELOOP, after 40 links, the system's own limit); EINVAL for a relative path.
HeldPath resolve_held_path(const std::string& path, uid_t account);

}  // namespace velmor::io
