// The test-support layer, the one header the suites include: it brings in each part, one
// concern each.
#pragma once

#include "bytes.h"
#include "expect.h"
#include "procfs.h"
#include "reclog.h"
#include "scratch.h"
#include "session.h"
#include "streams.h"
#include "terminal.h"
#include "texts.h"
#include "variant.h"
#include "ends.h" // last: its checks use the parts above
