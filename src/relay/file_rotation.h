// Rotation of the output file by size (-z): the file is synced, renamed in
// its held directory to name.YYYYMMDDTHHMMSS.uuuuuuZ (the UTC time of the
// rotation), a new file is created under the name, and the oldest rotated
// files beyond the number kept are removed. Its system calls block: the
// kernel has no non-blocking form of them, as for the file's writes. The
// rotation reads the wall clock itself, once, for the name.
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
//   - fsync or the rename fails: nothing is renamed;
//   - the new file cannot be made, or is no regular file of ours: the old
//     one gets its name back when nothing has taken it, else keeps the
//     rotated name, and appending to it goes on;
//   - a removal of an old rotated file fails: the rotation stands, and the
//     failure is counted all the same.
// Only regular files of the effective user with exactly a rotated name of
// this file count as rotated files: links, FIFOs and directories planted
// at such names are neither counted nor removed, nor written through.
bool file_sink_rotate(file_sink *sink, sink_failure *failed);
