// Chip core of the 061 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_061 : public MyCoreExtBaseCustom {
public:
    Core_061() = default;
    ~Core_061() override = default;
};

// The class every instance is made as.
class Core_061_Custom : public Core_061 {
public:
    Core_061_Custom() = default;
    ~Core_061_Custom() override = default;
};
