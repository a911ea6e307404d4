/*
 * Runs the upgrade helper on the arguments after the program's name.
 */
#include <vector>

#include "agent/upgrade-helper/UpgradeHelper.h"

int main(int argc, char** argv) {
    return gantrel::UpgradeHelper::run(std::vector<std::string>(argv + 1, argv + argc));
}
