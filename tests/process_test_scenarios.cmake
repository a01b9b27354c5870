# The process test's sequences, each scenario in the order of its PASS line.
# The normal one: first its seven cases, each named by its fixture as its
# CASE_START line names it ("NAME: <ms>ms PASS"), then the scenarios whose
# line is "NAME: PASS".
set(buh_normal_scenarios success failure escaped-writer-exit owned-writer
  escaped-writer-timeout flood "owned-writer under signals" "closed standard descriptors"
  "launch failure and repeated EINTR")
set(buh_normal_cases 7)
set(buh_production_scenarios owned-writer "production 60-second timeout")
set(buh_production_cases 1)

# buh_pass_line(OUT SEQUENCE INDEX): the pattern of the INDEX-th PASS line of
# SEQUENCE (normal or production).
function(buh_pass_line out sequence index)
  list(GET buh_${sequence}_scenarios ${index} scenario)
  if(index LESS buh_${sequence}_cases)
    string(REGEX MATCH "^[^ ]*" fixture "${scenario}")
    set(${out} "^${fixture}: [0-9]+ms PASS$" PARENT_SCOPE)
  else()
    set(${out} "^${scenario}: PASS$" PARENT_SCOPE)
  endif()
endfunction()
