// Chip core of the 032 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_032 : public MyCoreExtBaseCustom {
public:
    Core_032() = default;
    ~Core_032() override = default;
};

// The class every instance is made as.
class Core_032_Custom : public Core_032 {
public:
    Core_032_Custom() = default;
    ~Core_032_Custom() override = default;
};
