# Embeds the five migration texts into taliven_core at build time (included from apps/desktop).
set(TALIVEN_MIGRATION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/infrastructure/database/migrations)
set(TALIVEN_MIGRATION_FILES
  ${TALIVEN_MIGRATION_DIR}/0001_initial.sql
  ${TALIVEN_MIGRATION_DIR}/0002_job_queue.sql
  ${TALIVEN_MIGRATION_DIR}/0003_transcripts.sql
  ${TALIVEN_MIGRATION_DIR}/0004_provider_profiles.sql
  ${TALIVEN_MIGRATION_DIR}/0005_speakers.sql)
set(TALIVEN_MIGRATION_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/migration_texts.cpp)
set(TALIVEN_EMBED_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/infrastructure/database/embed_migrations.cmake)
add_custom_command(
  OUTPUT ${TALIVEN_MIGRATION_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${TALIVEN_MIGRATION_SOURCE}" "-DINPUTS=${TALIVEN_MIGRATION_FILES}"
          -P ${TALIVEN_EMBED_SCRIPT}
  DEPENDS ${TALIVEN_MIGRATION_FILES} ${TALIVEN_EMBED_SCRIPT}
  COMMENT "Embedding database migrations"
  VERBATIM)
target_sources(taliven_core PRIVATE ${TALIVEN_MIGRATION_SOURCE})
