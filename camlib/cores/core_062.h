// Chip core of the 062 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_062 : public MyCoreExtBaseCustom {
public:
    Core_062() = default;
    ~Core_062() override = default;
};

// The class every instance is made as.
class Core_062_Custom : public Core_062 {
public:
    Core_062_Custom() = default;
    ~Core_062_Custom() override = default;
};
