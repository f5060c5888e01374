// Chip core of the 032F family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_032F : public MyCoreExtBaseCustom {
public:
    Core_032F() = default;
    ~Core_032F() override = default;
};

// The class every instance is made as.
class Core_032F_Custom : public Core_032F {
public:
    Core_032F_Custom() = default;
    ~Core_032F_Custom() override = default;
};
