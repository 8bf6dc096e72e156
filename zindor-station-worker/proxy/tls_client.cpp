#include "proxy/tls_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "proxy/dial_failure.hpp"
#include "tutil/format.hpp"
#include "tutil/net/tls.hpp"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;

namespace {

bool unknownAuthority(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return true;
    default: return false;
  }
}

}  // namespace

tutil::Status setUpTls(ssl::context& tls) {
  tutil::net::ApplyTlsFloor(tls.native_handle());
  tls.set_verify_mode(ssl::verify_peer);
  return tutil::net::UseSharedTrustStore(tls.native_handle());
}

net::awaitable<void> tlsHandshake(TlsStream& tlsStream, const std::string& host) {
  boost::system::error_code addrEc;
  net::ip::make_address(host, addrEc);
  if (addrEc && !SSL_set_tlsext_host_name(tlsStream.native_handle(), host.c_str())) {
    throw DialFailure{"tls: unable to set the server name"};
  }
  tlsStream.set_verify_callback(ssl::host_name_verification(host));
  beast::error_code ec;
  co_await tlsStream.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    long vr = SSL_get_verify_result(tlsStream.native_handle());
    if (vr != X509_V_OK) {
      if (unknownAuthority(vr)) {
        throw DialFailure{
            tutil::Sprintf("tls: failed to verify certificate: x509: certificate signed by unknown authority (%s)",
                           X509_verify_cert_error_string(vr)),
            TunnelErrc::untrusted_peer};
      }
      throw DialFailure{
          tutil::Sprintf("tls: failed to verify certificate: x509: %s", X509_verify_cert_error_string(vr))};
    }
    throw DialFailure{"tls: handshake: " + (ec == beast::error::timeout ? std::string("i/o timeout") : ec.message())};
  }
}

}  // namespace proxy
