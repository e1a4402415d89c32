// Which build this is: the source tree's git description (a tag or commit,
// "-dirty" when it held changes), written at build time.
#pragma once

const char* buildVersion();
