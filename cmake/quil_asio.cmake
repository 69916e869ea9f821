# quil_asio: standalone Asio (header only, libasio-dev) as every target that includes it
# must see it. Asio's configuration macros change the layout of its types, so all users
# link this one target instead of setting them each; a user that misses it compiles a
# different Asio than its neighbours.
add_library(quil_asio INTERFACE)
target_link_libraries(quil_asio INTERFACE Threads::Threads)
target_compile_definitions(quil_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Each thread keeps this many freed blocks of each kind (coroutine frames, posted
# functions, operations) for the next ones, instead of Asio's 2: an HTTP exchange has up
# to five frames alive at once (the connection loop's reads, the endpoint, the
# application, the route handler), which with 2 cost four heap allocations a request.
target_compile_definitions(quil_asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
# g++ 12 takes the frame allocator of Asio's awaitables (asio/impl/awaitable.hpp: an
# operator new/delete pair over the thread's recycling allocator) for a mismatched
# new/delete pair wherever a coroutine is instantiated: a false positive reported in the
# user's coroutine, where no pragma around the header reaches it.
target_compile_options(quil_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# Asio 1.22 looks for the coroutine TS macro on clang; clang 16 has standard coroutines.
target_compile_definitions(quil_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
