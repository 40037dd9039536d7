#include "orchestration/turn/start.h"

#include "base/uuid.h"
#include "system/time.h"

namespace quorbelin::orchestration::turn::start {

threads::messages::Message assistant_message() {
  threads::messages::Message m;
  m.id = uuid::v4();
  m.role = threads::messages::Role::Assistant;
  m.status = threads::messages::MessageStatus::Streaming;
  m.created_at = system::time::now_ms();
  return m;
}

}  // namespace quorbelin::orchestration::turn::start
