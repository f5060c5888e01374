/* A DLL that stands for one planted in the program's folder. */
__declspec(dllexport) int KlmPlanted(void) { return 42; }
