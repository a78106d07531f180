// What the watch loop asks of the servers it follows and of the event
// channel, behind an interface: CorbaServers speaks CORBA to them; a test
// gives the loop servers of its own, without an ORB.
//
// Thread safety: the watch's main thread alone calls them.
#ifndef RTSTAT_WATCH_SERVERS_H
#define RTSTAT_WATCH_SERVERS_H

#include <string>

#include "host/NEStatus.hh"

namespace rtstat::watch {

class Servers {
 public:
  virtual ~Servers();

  // The full query of server (every status, time stamp 0) into statuses
  // and its result code into rc; false with a message when the server
  // cannot be reached.
  virtual bool fetchAll(const std::string& server, quilmfm::NEStatusSeq_var& statuses, long& rc,
                        std::string& error) = 0;
  // Asks server for a full refresh on the channel; false with a message
  // when it cannot be reached.
  virtual bool requestFullRefresh(const std::string& server, std::string& error) = 0;

  // True while the channel still holds the watch's connection.
  virtual bool channelAlive() = 0;
  // Joins the channel as the watch's consumer, keeping a connection that
  // still exists; false with a message.
  virtual bool joinChannel(std::string& error) = 0;
};

}  // namespace rtstat::watch

#endif
