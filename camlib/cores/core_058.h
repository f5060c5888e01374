// Chip core of the 058 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_058 : public MyCoreExtBaseCustom {
public:
    Core_058() = default;
    ~Core_058() override = default;
};

// The class every instance is made as.
class Core_058_Custom : public Core_058 {
public:
    Core_058_Custom() = default;
    ~Core_058_Custom() override = default;
};
