// Rotation of the output file by size (-z): the file is synced; the
// oldest rotated files go, as many as keep the count within the number
// kept once this one joins them; a new file with the old one's mode is
// made at a rotated name, name.YYYYMMDDTHHMMSS.uuuuuuZ (the UTC time of
// the rotation), and swapped with the file under the name in one rename,
// so that the name is never missing. Everything goes through the held
// directory. Its system calls block: the kernel has no non-blocking form
// of them, as for the file's writes. The rotation reads the wall clock
// itself, once, for the name.
#pragma once

#include "relay/file_sink.h"

// Rotates `sink`'s file. Returns true when the new, empty file has taken
// the old one's place. Returns false when the old one goes on taking the
// bytes, as it was: then, unless the sink takes no bytes anyway (a file
// lost to a failed reopen), failed->rotations is counted once with the
// step that failed and its errno. Whatever fails, every byte already
// written stays in a file under the name or a rotated name:
//   - the name no longer leads to the open file (renamed by someone else,
//     or something put in its place): nothing is renamed;
//   - fsync, the new file or the swap fails: nothing is renamed, and the
//     new file is removed again;
//   - a removal of an old rotated file fails: the rotation goes on, and
//     the failure is counted all the same.
// On a file system that cannot swap names the file is renamed away and
// the new one made under the name after; should that fail, the old one
// gets its name back when nothing has taken it, else keeps the rotated
// name, and appending to it goes on.
// Only regular files of the effective user with exactly a rotated name of
// this file count as rotated files: links, FIFOs and directories planted
// at such names are neither counted nor removed, nor written through.
bool file_sink_rotate(file_sink *sink, sink_failure *failed);
