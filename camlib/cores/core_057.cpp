#include "camlib/cores/core_057.h"
