// Mock stream-manager delegate and listener: every answer 0 unless a test says otherwise.
#include "MockStreamDelegate.h"

namespace TSL {

// Out of line so that each test does not compile the mocks' machinery again.
MockStreamDelegate::MockStreamDelegate() = default;
MockStreamDelegate::~MockStreamDelegate() = default;
MockStreamManagerListener::MockStreamManagerListener() = default;
MockStreamManagerListener::~MockStreamManagerListener() = default;

}  // namespace TSL
