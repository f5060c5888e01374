#include "camlib/cores/core_058.h"
