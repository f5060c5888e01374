#include "camlib/cores/core_039.h"
