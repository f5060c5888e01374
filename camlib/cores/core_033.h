// Chip core of the 033 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_033 : public MyCoreExtBaseCustom {
public:
    Core_033() = default;
    ~Core_033() override = default;
};

// The class every instance is made as.
class Core_033_Custom : public Core_033 {
public:
    Core_033_Custom() = default;
    ~Core_033_Custom() override = default;
};
