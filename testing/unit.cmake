# The loopback fixtures use Boost.Asio with the framework's settings.
target_compile_definitions(kvtesting PRIVATE BOOST_ASIO_NO_DEPRECATED)
if(KV_SANITIZE MATCHES "thread")
  target_compile_definitions(kvtesting PRIVATE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
