#pragma once

// The JSON layer, one header per concern: the validity test, the pull
// reader, the record reader over it, and the writer.

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/valid.hpp"
#include "json/writer.hpp"
