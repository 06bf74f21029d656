// tamrik-desktop: the Corvane desktop application.
#include <span>

#include "desktop/src/app/run_app.h"

std::span<const tamrik::EmbeddedAsset> FrontendAssets();

int main(int argc, char** argv) { return tamrik::RunApp(argc, argv, FrontendAssets()); }
