#pragma once
// The run parameters of this run. The struct itself is made from the key
// table (app/ConfigKeys.h): one member per Config.txt key, named like it.
//
// Only app/ (and the tools) hold them: the driver reads the file into
// `runParams`, checks it, and builds the option structs of every stage from
// it once (app/RunOptions.h); library code never sees this struct.

#include "app/ConfigKeys.h"

namespace partdet {

// The parameters of this run, filled by the configuration reader.
inline RunParameters runParams;

}  // namespace partdet
