#include "core/agent.h"

int main() { return 0; }
