// Shared ground for the end-to-end tests, one header for all of it:
// polling against deadlines, files, processes, running the built binary,
// private mounts, accounts, and the fixture that cleans up every process
// it learned of.
#pragma once

#include "accounts.h"
#include "e2e_fixture.h"
#include "files.h"
#include "polling.h"
#include "private_mounts.h"
#include "processes.h"
#include "programs.h"
