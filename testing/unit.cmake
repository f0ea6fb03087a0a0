# The loopback fixtures use Boost.Asio as the framework does.
target_compile_definitions(kvtesting PRIVATE BOOST_ASIO_NO_DEPRECATED)
