#include "camlib/cores/core_032f.h"
