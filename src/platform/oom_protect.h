// Shielding the supervisor from the out-of-memory killer, the Linux stand-in
// for protection from being killed on swap exhaustion. Uses
// /proc/self/oom_score_adj; where the system refuses, nothing changes.
#pragma once

// Remembers the current score adjustment and lowers it to the minimum.
// Failures are ignored: only privileged processes may lower it.
void oom_protect();

// In a forked child: puts back the adjustment remembered by oom_protect,
// so the command is not protected by inheritance. Async-signal-safe.
void oom_unprotect();
