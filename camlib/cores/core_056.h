// Chip core of the 056 family.
#pragma once

#include "camlib/xu/core_base.h"

class Core_056 : public MyCoreExtBaseCustom {
public:
    Core_056() = default;
    ~Core_056() override = default;
};

// The class every instance is made as.
class Core_056_Custom : public Core_056 {
public:
    Core_056_Custom() = default;
    ~Core_056_Custom() override = default;
};
