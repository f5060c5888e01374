// Chip core of the 057 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_057 : public MyCoreExtBaseCustom {
public:
    Core_057() = default;
    ~Core_057() override = default;
};

// The class every instance is made as.
class Core_057_Custom : public Core_057 {
public:
    Core_057_Custom() = default;
    ~Core_057_Custom() override = default;
};
