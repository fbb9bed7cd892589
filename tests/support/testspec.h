// A FileSpec owned by a test: deleted with fmDeleteFileSpec when it goes.
#pragma once

#include <memory>

#include "filesys/fmfspec.h"

struct SpecDeleter {
    void operator()(FileSpec* s) const { fmDeleteFileSpec(s); }
};
using Spec = std::unique_ptr<FileSpec, SpecDeleter>;
