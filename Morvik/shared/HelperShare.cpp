// Built into libMorvik.so only, never into the host's static library.
//
// The library is loaded into the app, whose own code holds another copy of
// the process's line for helper connections (the library's symbols stay
// inside it); the app keeps its copy to the rest of the helper's share.
// Set while the library loads, before any of its code can ask for a place.
#include "Brisko/HelperConnections.h"

namespace {

[[gnu::constructor]] void keepToTheHostLibrarysShare() {
    Brisko::HelperControlSocket::keepToShare(Brisko::HelperControlSocket::hostLibraryShare);
}

}  // namespace
