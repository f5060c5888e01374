// Chip core of the 039 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_039 : public MyCoreExtBaseCustom {
public:
    Core_039() = default;
    ~Core_039() override = default;
};

// The class every instance is made as.
class Core_039_Custom : public Core_039 {
public:
    Core_039_Custom() = default;
    ~Core_039_Custom() override = default;
};
