// The ORB's SSL transport (omniORB's giop:ssl), for a service that a
// client on another machine calls: the calls and their answers travel in
// TLS, and each side proves itself with a certificate of the same CA.
//
//   rtstatd   --orb-ssl-cert server.pem --orb-ssl-key server.key
//             --orb-ssl-ca ca.pem --orb-ssl-endpoint 192.0.2.10:0
//   a watch   --orb-ssl-cert watch.pem --orb-ssl-key watch.key --orb-ssl-ca ca.pem
//
// A server given an SSL endpoint listens on it alone: its references carry
// the SSL port and no plain one, so a client without the transport cannot
// call it at all. Both sides speak TLS 1.2 or later, send their
// certificate and refuse a peer whose certificate the CA did not sign. The
// ORB checks no host name: any certificate of the CA is taken from any
// address, so the CA should sign the live stack's certificates only.
//
// The naming and event services of the system (omniNames, omniEvents) are
// built without this transport: names are looked up and events travel in
// plain TCP. A server's reference, as the naming service hands it out,
// still sends a client with the transport to the SSL port.
//
// Thread safety: useOrbSsl() once, before the ORB starts, from one thread.
#ifndef RTSTAT_LIVE_ORBSSL_H
#define RTSTAT_LIVE_ORBSSL_H

#include <string>
#include <vector>

namespace rtstat::live {

struct OrbSslFiles {
  std::string certFile;  // --orb-ssl-cert: the certificate, then its chain
  std::string keyFile;   // --orb-ssl-key: its key, unencrypted
  std::string caFile;    // --orb-ssl-ca: the CA that signs the peers' certificates
};

// Reads and checks the files and makes them the SSL transport's for the ORB
// started next. False with "--orb-ssl-key PATH: reason" (and so on) when a
// file is refused, or when it was done before in this process.
bool useOrbSsl(const OrbSslFiles& files, std::string& error);

// The ORB options that make a server listen with SSL alone at address
// ("192.0.2.10:4000", port 0 for a free one):
// {"-ORBendPoint", "giop:ssl:192.0.2.10:4000"}. False with a message naming
// the option when address is not an IPv4 address and a port.
bool orbSslEndpointOptions(const std::string& address, std::vector<std::string>& options,
                           std::string& error);

}  // namespace rtstat::live

#endif
