#include "camlib/cores/core_032.h"
