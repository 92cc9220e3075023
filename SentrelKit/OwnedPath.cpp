/*
 * Hands the whole test to platform::checkSecurePath() as a single requirement and turns an answer
 * that reports a deviation into a setupRequired exception.
 */
#include "SentrelKit/OwnedPath.h"

#include "SentrelKit/HelperFailure.h"
#include "platform/SecurePath.h"

namespace SentrelKit::OwnedPath {

void check(const std::filesystem::path& path, bool directory, uid_t uid) {
    platform::PathRequirement requirement;
    requirement.type = directory ? platform::PathType::directory : platform::PathType::regularFile;
    requirement.owner = uid;
    // 07777 & ~022 leaves 07755.
    requirement.allowedMode = 07777 & ~mode_t{022};
    if (platform::checkSecurePath(path, requirement)) throw HelperFailureException(HelperFailure::setupRequired);
}

}  // namespace SentrelKit::OwnedPath
