# ThreadSanitizer does not model memory fences (g++ warns with -Wtsan).
# Boost.Asio's fenced blocks only repeat the ordering that its queue locks
# already give, so the thread-sanitizer build goes without them.
if(KV_SANITIZE MATCHES "thread")
  target_compile_definitions(vekcppnet PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
