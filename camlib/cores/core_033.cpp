#include "camlib/cores/core_033.h"
